# The JSON library for a cross build to Windows. The host package's target
# puts the whole host include directory on the path, whose C library headers
# would then shadow MinGW's; an include directory of our own holds only the
# library's headers.
set(KIV_HOST_NLOHMANN_DIR "/usr/include/nlohmann" CACHE PATH
    "The host's nlohmann headers, used by a cross build")
if(NOT EXISTS "${KIV_HOST_NLOHMANN_DIR}/json.hpp")
  message(FATAL_ERROR "no nlohmann/json.hpp in ${KIV_HOST_NLOHMANN_DIR} (install nlohmann-json3-dev)")
endif()
set(_kiv_json_include "${CMAKE_BINARY_DIR}/kiv-json-include")
file(MAKE_DIRECTORY "${_kiv_json_include}")
file(CREATE_LINK "${KIV_HOST_NLOHMANN_DIR}" "${_kiv_json_include}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_kiv_json_include}")
