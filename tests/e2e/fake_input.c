/* Pointer and keyboard input for KDE Plasma's compositor, for the end-to-end
 * tests: a client of KWin's org_kde_kwin_fake_input interface (the protocol
 * in plasma-wayland-protocols' fake-input.xml). KWin allows it only to a
 * program whose desktop entry names the interface in
 * X-KDE-Wayland-Interfaces; the harness writes that entry. It also asks
 * KWin for launch tokens (xdg-activation-v1), as a launcher does.
 *
 *   tarvix-fake-input STEP...
 *     move X Y        the pointer to (X, Y) in the global space
 *     press B, release B, click B
 *                     a button: left, right or middle
 *     key CODE        press and release a Linux key code
 *     sleep MS        wait, with the requests so far delivered
 *     token APP_ID    print a launch token KWin grants for the app
 *
 * Exits 0 once KWin has taken every request, 1 when it offers no fake input
 * (or refuses this program), 2 on a malformed step. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

enum { BTN_LEFT = 0x110, BTN_RIGHT = 0x111, BTN_MIDDLE = 0x112 };

static struct org_kde_kwin_fake_input* fake;
static struct xdg_activation_v1* activation;
static struct wl_seat* seat;
static char* token;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  else if (strcmp(interface, xdg_activation_v1_interface.name) == 0)
    activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
  else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}

static void on_token_done(void* data, struct xdg_activation_token_v1* t, const char* text) {
  (void)data;
  (void)t;
  token = strdup(text);
}

static const struct xdg_activation_token_v1_listener token_listener = {on_token_done};

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static int button_code(const char* name) {
  if (strcmp(name, "left") == 0) return BTN_LEFT;
  if (strcmp(name, "right") == 0) return BTN_RIGHT;
  if (strcmp(name, "middle") == 0) return BTN_MIDDLE;
  return -1;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "tarvix-fake-input: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake) {
    fprintf(stderr, "tarvix-fake-input: the compositor offers no org_kde_kwin_fake_input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake, "Tarvix tests", "end-to-end tests");
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    if (strcmp(step, "move") == 0 && i + 2 < argc) {
      double x = atof(argv[i + 1]), y = atof(argv[i + 2]);
      org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(x),
                                                      wl_fixed_from_double(y));
      i += 2;
    } else if ((strcmp(step, "press") == 0 || strcmp(step, "release") == 0 ||
                strcmp(step, "click") == 0) &&
               i + 1 < argc && button_code(argv[i + 1]) >= 0) {
      int code = button_code(argv[++i]);
      if (strcmp(step, "release") != 0)
        org_kde_kwin_fake_input_button(fake, code, WL_POINTER_BUTTON_STATE_PRESSED);
      if (strcmp(step, "click") == 0) {
        wl_display_roundtrip(display);
        pause_ms(50);
      }
      if (strcmp(step, "press") != 0)
        org_kde_kwin_fake_input_button(fake, code, WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (strcmp(step, "key") == 0 && i + 1 < argc) {
      int code = atoi(argv[++i]);
      org_kde_kwin_fake_input_keyboard_key(fake, code, WL_KEYBOARD_KEY_STATE_PRESSED);
      wl_display_roundtrip(display);
      org_kde_kwin_fake_input_keyboard_key(fake, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    } else if (strcmp(step, "token") == 0 && i + 1 < argc) {
      if (!activation) {
        fprintf(stderr, "tarvix-fake-input: the compositor offers no xdg_activation_v1\n");
        return 1;
      }
      struct xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
      xdg_activation_token_v1_add_listener(request, &token_listener, NULL);
      xdg_activation_token_v1_set_app_id(request, argv[++i]);
      xdg_activation_token_v1_commit(request);
      while (!token && wl_display_dispatch(display) >= 0) {
      }
      if (!token) return 1;
      printf("%s\n", token);
      free(token);
      token = NULL;
      xdg_activation_token_v1_destroy(request);
    } else if (strcmp(step, "sleep") == 0 && i + 1 < argc) {
      wl_display_roundtrip(display);
      pause_ms(atol(argv[++i]));
    } else {
      fprintf(stderr, "tarvix-fake-input: cannot read the step %s\n", step);
      return 2;
    }
  }
  int ok = wl_display_roundtrip(display) >= 0;
  wl_display_disconnect(display);
  return ok ? 0 : 1;
}
