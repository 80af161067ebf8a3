# Compiles every file of the page folder, and the host's own script, into one GResource bundle
# as C source. Run at build time (cmake -P), since the page's asset names change with each build.
#   PAGE_DIR     the page's files (index.html at its top)
#   HOST_SCRIPT  the script the host runs before the page's
#   OUTPUT       the C source to write
#   COMPILER     glib-compile-resources
foreach(required PAGE_DIR HOST_SCRIPT OUTPUT COMPILER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_page.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT EXISTS "${PAGE_DIR}/index.html")
  message(FATAL_ERROR "the page folder ${PAGE_DIR} has no index.html")
endif()

file(GLOB_RECURSE page_files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT page_files)
get_filename_component(host_script_dir "${HOST_SCRIPT}" DIRECTORY)
get_filename_component(host_script_name "${HOST_SCRIPT}" NAME)

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/com/morvane/varnokflasher/page\">\n")
foreach(file IN LISTS page_files)
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n")
string(APPEND xml "  <gresource prefix=\"/com/morvane/varnokflasher/host\">\n")
string(APPEND xml "    <file alias=\"bridge.js\">${host_script_name}</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")

set(xml_file "${OUTPUT}.gresource.xml")
file(WRITE "${xml_file}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --generate-source --manual-register --c-name varnok_page
          "--sourcedir=${PAGE_DIR}" "--sourcedir=${host_script_dir}" "--target=${OUTPUT}"
          "${xml_file}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${PAGE_DIR}")
endif()
