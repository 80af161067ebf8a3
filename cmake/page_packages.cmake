# The page is bundled by its npm packages (esbuild, TypeScript, Preact). A checkout where they
# were never installed would otherwise fail deep inside the build with Node's "Cannot find
# package", so configuring installs them from the lock file, or stops and says what to run.
function(varnok_ensure_page_packages ui_dir npm)
  set(lock ${ui_dir}/package-lock.json)
  set(installed ${ui_dir}/node_modules/.package-lock.json)
  # A changed lock file configures again, and so installs what it now names.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock})
  if(EXISTS ${installed} AND NOT ${lock} IS_NEWER_THAN ${installed})
    return()
  endif()
  message(STATUS "Installing the page's npm packages in ${ui_dir} (npm ci)")
  execute_process(
    COMMAND ${npm} ci --no-audit --no-fund
    WORKING_DIRECTORY ${ui_dir}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR
            "The page's npm packages are missing in ${ui_dir}/node_modules and `npm ci` failed "
            "(${status}):\n${output}\nRun scripts/setup, then configure again.")
  endif()
endfunction()
