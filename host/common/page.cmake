# Included by a host's CMakeLists.txt: the page, built from ui/ with npm when it is there, else
# the stand-in page beside this file. Sets VARNOK_PAGE_DIR (the built page's folder),
# VARNOK_PAGE_INPUTS (what a step that embeds the page depends on, in the including folder) and
# VARNOK_HOST_SCRIPT (the script a host runs before the page's own).
set(common_dir ${CMAKE_CURRENT_LIST_DIR})
set(ui_dir ${PROJECT_SOURCE_DIR}/ui)
if(EXISTS ${ui_dir}/package.json)
  find_program(NPM npm REQUIRED)
  include(${PROJECT_SOURCE_DIR}/cmake/page_packages.cmake)
  varnok_ensure_page_packages(${ui_dir} ${NPM})
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${ui_dir}/src/* ${ui_dir}/public/*)
  file(GLOB page_settings CONFIGURE_DEPENDS ${ui_dir}/*.json ${ui_dir}/*.html ${ui_dir}/*.ts
       ${ui_dir}/*.mjs ${ui_dir}/*.js)
  # The failure texts the page classifies by, shared with the core.
  list(APPEND page_settings ${PROJECT_SOURCE_DIR}/core/app/failure_texts.json)
  set(VARNOK_PAGE_DIR ${ui_dir}/dist)
  set(page_stamp ${CMAKE_CURRENT_BINARY_DIR}/page-built.stamp)
  add_custom_command(
    OUTPUT ${page_stamp}
    COMMAND ${NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    WORKING_DIRECTORY ${ui_dir}
    DEPENDS ${page_sources} ${page_settings}
    COMMENT "Building the page in ui/"
    VERBATIM)
  set(VARNOK_PAGE_INPUTS ${page_stamp})
else()
  set(VARNOK_PAGE_DIR ${common_dir}/fallback_page)
  file(GLOB_RECURSE fallback_inputs CONFIGURE_DEPENDS ${common_dir}/fallback_page/*)
  set(VARNOK_PAGE_INPUTS ${fallback_inputs})
endif()
set(VARNOK_HOST_SCRIPT ${common_dir}/scripts/bridge.js)
