# tarvix_desktop_entry(OUTPUT EXECUTABLE [CHECK_PATH DIR]): renders the
# .desktop file of packaging/linux with its Exec naming EXECUTABLE, which may
# be a generator expression ($<TARGET_FILE:...>); CHECK_PATH then names the
# folder the program lies in, whose text stands for it below. The link the
# desktop hands over arrives as the one argument (%u).
#
# The Desktop Entry Specification asks for a program path with reserved
# characters (a space, say) to be double-quoted, and for " ` $ \ inside the
# quotes to be escaped. Those four are refused here, since a generator
# expression's value cannot be escaped at configure time. A plain path stays
# unquoted: xdg-open's generic launcher (xdg-utils 1.1) takes Exec's first
# word as it stands, quotes included.
function(tarvix_desktop_entry output executable)
  cmake_parse_arguments(E "" "CHECK_PATH" "" ${ARGN})
  set(text "${executable}")
  if(E_CHECK_PATH)
    set(text "${E_CHECK_PATH}")
  endif()
  if(text MATCHES "[\"`$\\\\]")
    message(FATAL_ERROR "the .desktop file cannot name a program under ${text}")
  endif()
  if(text MATCHES "[ \t\n'><~|&;*?#()]")
    set(TARVIX_DESKTOP_EXEC "\"${executable}\"")
  else()
    set(TARVIX_DESKTOP_EXEC "${executable}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/packaging/linux/tarvix-desktop.desktop.in"
                 "${output}.configured" @ONLY)
  file(GENERATE OUTPUT "${output}" INPUT "${output}.configured")
endfunction()
