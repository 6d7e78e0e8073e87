// Every call on a window, written once. The Window handle, the native window
// that a backend implements and the forwarding between them are all made from
// this list, so a new call is one line here and its backend implementation.
//
//   COMMAND(name)          Result<void> name()
//   SETTER(name, Type)     Result<void> name(Type)
//   QUERY(name, Type)      Result<Type> name()
//
// Off the main thread, commands and setters are queued to it and return at
// once; queries wait for their answer. Types are written in full, as the list
// is expanded in other namespaces too.
#pragma once

#define TARVIX_WINDOW_CALLS(COMMAND, SETTER, QUERY)                           \
  COMMAND(show)                                                               \
  COMMAND(hide)                                                               \
  COMMAND(unminimize)                                                         \
  COMMAND(focus) /* front, keyboard focus, the application ahead of others */ \
  SETTER(navigate, const ::tarvix::base::Url&)                                \
  SETTER(set_inner_size, ::tarvix::shell::Size)                               \
  SETTER(set_outer_position, ::tarvix::shell::Position)                       \
  SETTER(set_maximized, bool)                                                 \
  SETTER(set_minimized, bool)                                                 \
  SETTER(set_fullscreen, bool)                                                \
  SETTER(set_decorated, bool)                                                 \
  SETTER(set_resizable, bool)                                                 \
  QUERY(inner_size, ::tarvix::shell::Size)                                    \
  QUERY(outer_position, ::tarvix::shell::Position)                            \
  QUERY(is_maximized, bool)                                                   \
  QUERY(is_minimized, bool)                                                   \
  QUERY(is_fullscreen, bool)                                                  \
  QUERY(is_decorated, bool)                                                   \
  QUERY(is_resizable, bool)                                                   \
  QUERY(is_visible, bool)
