/*
 * Checks the configuration record against literal values. Most tests build a record from one fixed
 * set of settings, assert that the build succeeded and only then read through it; one test takes
 * the settings linked into the program instead, and one expects the build to refuse a bad
 * front-end address. Nothing is shared between tests, since each builds its own record.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tarvix::config {
namespace {

// Returns a fresh value on each call, so a test may change one field without affecting the others.
// The version and key given here reappear as literals in the tests below and have to change
// together with them.
BuildSettings release_like() {
  return {.version = "0.1.0",
          .app_url = "https://app.tarvix.com/",
          .manifest_url = "https://download.tarvix.com/desktop/latest.json",
          .update_pubkey = "dW50cnVzdGVk",
          .trusted_certificate_file = ""};
}

TEST(ConfigRecord, Identity) {
  auto record = Record::build(release_like());
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->product_name(), "Tarvix");
  EXPECT_EQ(record->version_text(), "0.1.0");
  // The version is held both as text and parsed. Comparing with a separately parsed value and
  // printing it back shows that the two forms agree.
  EXPECT_EQ(record->version(), *base::Version::parse("0.1.0"));
  EXPECT_EQ(record->version().to_string(), "0.1.0");
  EXPECT_EQ(record->identifier(), "com.tarvix.desktop");

  const PackageInfo& package = record->package_info();
  EXPECT_EQ(package.name, "Tarvix");
  EXPECT_EQ(package.version, record->version());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Tarvix for Windows and macOS: a window on app.tarvix.com");
  EXPECT_EQ(package.package_name, "tarvix-desktop");
}

TEST(ConfigRecord, WebContentWindowsAndIcons) {
  auto record = Record::build(release_like());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->front_end_address().href(), "https://app.tarvix.com/");
  EXPECT_FALSE(record->development_address());
  EXPECT_FALSE(record->embedded_file("index.html"));
  EXPECT_FALSE(record->embedded_file(""));
  EXPECT_TRUE(record->declared_windows().empty());
  EXPECT_FALSE(record->declares_tray_icon());

  const Icon& icon = record->default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 x 32 pixels of four bytes make 4096. This has to be an ASSERT, because the checks below
  // index into the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The mark sits on a transparent margin with an opaque tile in the middle.
  EXPECT_EQ(icon.rgba[3], 0) << "corner pixel is transparent";
  // Row 16, column 16 is pixel 16 * 32 + 16 = 528. Its bytes start at 2112, and alpha is the
  // fourth, at 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "centre pixel is opaque";

  EXPECT_EQ(record->icon_files(), (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
}

// Each switch is expected off and each list empty, so a default that starts to grant something
// fails here by name.
TEST(ConfigRecord, SecuritySwitchesAndPermissionsGrantNothing) {
  auto record = Record::build(release_like());
  ASSERT_TRUE(record);
  const SecuritySwitches& security = record->security();
  EXPECT_FALSE(security.content_security_policy);
  EXPECT_FALSE(security.development_content_security_policy);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.extra_response_headers.empty());
  EXPECT_FALSE(security.local_file_protocol);
  EXPECT_TRUE(security.local_file_scope.empty());
  EXPECT_FALSE(security.isolation_layer);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.public_scripting_object);
  EXPECT_FALSE(security.macos_private_api);
  EXPECT_FALSE(security.linux_application_id);

  const PermissionData& permissions = record->permissions();
  EXPECT_TRUE(permissions.capabilities.empty());
  EXPECT_TRUE(permissions.allowed.empty());
  EXPECT_TRUE(permissions.denied.empty());
  EXPECT_TRUE(permissions.scopes.empty());
  EXPECT_TRUE(permissions.global_scopes.empty());
  EXPECT_FALSE(permissions.application_command_permissions);
  EXPECT_TRUE(permissions.application_commands.empty());
}

TEST(ConfigRecord, FacilitySettings) {
  auto record = Record::build(release_like());
  ASSERT_TRUE(record);
  const nlohmann::json* deep_link = record->facility_settings("deep-link");
  ASSERT_TRUE(deep_link);
  EXPECT_EQ(*deep_link, nlohmann::json::parse(R"({"desktop":{"schemes":["com.tarvix.desktop"]}})"));
  // Ties the scheme to the identifier itself, so changing one without the other fails even if the
  // literal above is updated.
  EXPECT_EQ((*deep_link)["desktop"]["schemes"][0], record->identifier())
      << "the sign-in scheme is the identifier";

  const nlohmann::json* updater = record->facility_settings("updater");
  ASSERT_TRUE(updater);
  // Both sides are parsed JSON, so key order and spacing do not matter. The key is the one from
  // release_like(), while the endpoint list stays empty although a manifest address was set.
  EXPECT_EQ(*updater, nlohmann::json::parse(R"({"endpoints":[],"pubkey":"dW50cnVzdGVk",)"
                                            R"("windows":{"installMode":"passive"}})"));

  // A facility without settings gives a null pointer rather than an empty object, and so does an
  // empty name.
  for (const char* facility : {"autostart", "single-instance", "window-state", "opener", ""}) {
    SCOPED_TRACE(facility);
    EXPECT_EQ(record->facility_settings(facility), nullptr);
  }
}

TEST(ConfigRecord, TheReleaseBuildSettings) {
  // The settings linked into this test are the release build's.
  auto record = Record::build();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->front_end_address().scheme(), "https");
  EXPECT_EQ(record->front_end_address().pathname(), "/");
  EXPECT_EQ(record->update_pubkey().size(), 152u);
  // The updater's settings must carry the same key as the record's own accessor.
  EXPECT_EQ(*record->facility_settings("updater")->find("pubkey"), record->update_pubkey());
  EXPECT_TRUE(record->trusted_certificate_file().empty()) << "a release trusts no test certificate";
}

// One address for each reason to refuse: a scheme other than https, a path below the root, and
// text that is no address at all.
TEST(ConfigRecord, RejectsAFrontEndThatIsNotAnHttpsOrigin) {
  for (const char* address : {"http://app.tarvix.com/", "https://app.tarvix.com/app/", "nope"}) {
    SCOPED_TRACE(address);
    // Starts from settings that build, so the address alone can cause the refusal.
    BuildSettings settings = release_like();
    settings.app_url = address;
    EXPECT_FALSE(Record::build(settings));
  }
}

}  // namespace
}  // namespace tarvix::config
