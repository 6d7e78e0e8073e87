# cmake -DPROGRAM=<shell> -P check_start_libraries.cmake: fails when the shell
# would load at start a library that only the updater needs. libcurl (with the
# TLS, LDAP, SSH and RTMP libraries it brings) and libarchive (with its
# compressors) are loaded when an update first needs them; linked again, they
# would cost every start tens of milliseconds before main.
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE libraries RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${status}")
endif()
foreach(late libcurl libarchive libssl libgnutls libldap libssh2 librtmp)
  if(libraries MATCHES "(^|[\n\t ])${late}[.-]")
    message(FATAL_ERROR "${PROGRAM} loads ${late} at start")
  endif()
endforeach()
# The check itself must see the program's libraries.
if(NOT libraries MATCHES "libgtk-3\\.so")
  message(FATAL_ERROR "ldd ${PROGRAM} did not list the program's libraries:\n${libraries}")
endif()
