# Build settings -> a small generated translation unit defining
# tarvix::config::k_build_settings. Each executable links exactly one settings
# target, so the release binary and the end-to-end binary share every other
# object and differ only in these constants.

# An https origin with path "/": host (name, IPv4 or [IPv6]), optional port,
# nothing else. Checked here so that a wrong origin never gets built.
function(tarvix_check_app_url value)
  if(NOT value MATCHES "^https://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?/$")
    message(FATAL_ERROR
      "TARVIX_APP_URL must be an https origin with path \"/\" (like https://app.tarvix.com/), "
      "not \"${value}\"")
  endif()
  if(CMAKE_MATCH_2)
    string(SUBSTRING "${CMAKE_MATCH_2}" 1 -1 port)
    if(port GREATER 65535 OR port EQUAL 0)
      message(FATAL_ERROR "TARVIX_APP_URL has an invalid port: \"${value}\"")
    endif()
  endif()
endfunction()

function(tarvix_check_plain name value)
  if(value MATCHES "[\"\\\\\n\r]" OR value MATCHES "\\)settings\"")
    message(FATAL_ERROR "${name} holds characters that cannot be built in: \"${value}\"")
  endif()
endfunction()

# A semantic version: major.minor.patch, optional pre-release and build
# metadata (semver.org's grammar, leading zeros refused).
function(tarvix_check_version value)
  set(n "(0|[1-9][0-9]*)")
  set(id "[0-9A-Za-z-]+")
  if(NOT value MATCHES "^${n}\\.${n}\\.${n}(-${id}(\\.${id})*)?(\\+${id}(\\.${id})*)?$")
    message(FATAL_ERROR "TARVIX_VERSION must be a semantic version (like 0.2.0), not \"${value}\"")
  endif()
endfunction()

# tarvix_settings(TARGET VERSION v APP_URL url MANIFEST_URL url PUBKEY base64 [TRUSTED_CERT file]
#                 [SELF_UPDATE ON|OFF])
# SELF_UPDATE OFF (a package manager's build) leaves the updater out of the
# program: no update task, no request to the download host.
function(tarvix_settings target)
  cmake_parse_arguments(S "" "VERSION;APP_URL;MANIFEST_URL;PUBKEY;TRUSTED_CERT;SELF_UPDATE" "" ${ARGN})
  if(NOT DEFINED S_SELF_UPDATE OR S_SELF_UPDATE)
    set(TARVIX_S_SELF_UPDATE true)
  else()
    set(TARVIX_S_SELF_UPDATE false)
  endif()
  tarvix_check_version("${S_VERSION}")
  tarvix_check_app_url("${S_APP_URL}")
  if(NOT S_MANIFEST_URL MATCHES "^https://[^ ]+$")
    message(FATAL_ERROR "the manifest address must be an https URL, not \"${S_MANIFEST_URL}\"")
  endif()
  if(NOT S_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "the update public key must be Base64 text")
  endif()
  foreach(v APP_URL MANIFEST_URL TRUSTED_CERT)
    tarvix_check_plain(${v} "${S_${v}}")
  endforeach()
  set(TARVIX_S_VERSION "${S_VERSION}")
  set(TARVIX_S_APP_URL "${S_APP_URL}")
  set(TARVIX_S_MANIFEST_URL "${S_MANIFEST_URL}")
  set(TARVIX_S_PUBKEY "${S_PUBKEY}")
  set(TARVIX_S_TRUSTED_CERT "${S_TRUSTED_CERT}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/config/settings.cpp.in" "${out}" @ONLY)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC tarvix_config)
endfunction()
