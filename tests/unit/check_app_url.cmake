# cmake -DVALUE=<address> -P check_app_url.cmake: fails as a configure step
# would when the address is not an https origin with path "/".
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/TarvixSettings.cmake")
tarvix_check_app_url("${VALUE}")
