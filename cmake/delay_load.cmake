# Delay-loading for the system DLLs that are not KnownDLLs (Windows builds only).
#
# The loader resolves an executable's static imports from the program's own folder before the
# program can restrict the search to System32, so a DLL planted beside it under such a name would
# run inside it (elevated, after a relaunch). KnownDLLs always come from System32; the others are
# imported through delay-load libraries instead, loaded on first use, when the program has already
# restricted the search (SetDefaultDllDirectories at the top of main). Each delay-load library is
# made with dlltool from the names its import library exports.
#
# varnok_delay_load(NAME) defines the imported target varnok_delay_<NAME>; use it in place of NAME.
find_program(VARNOK_DLLTOOL NAMES ${VARNOK_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(VARNOK_NM NAMES ${VARNOK_MINGW_TRIPLE}-nm REQUIRED)

function(varnok_delay_load name)
  find_library(import_library_${name} NAMES lib${name}.a REQUIRED)
  set(folder ${CMAKE_BINARY_DIR}/delay-load)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${VARNOK_NM} -g --defined-only ${import_library_${name}}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # The functions are the defined text symbols besides their __imp_ pointers.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
  set(definitions "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(function IN LISTS functions)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" function "${function}")
    string(APPEND definitions "  ${function}\n")
  endforeach()
  file(WRITE ${folder}/${name}.def "${definitions}")
  set(library ${folder}/lib${name}_delay.a)
  execute_process(COMMAND ${VARNOK_DLLTOOL} --input-def ${folder}/${name}.def
                          --dllname ${name}.dll --output-delaylib ${library}
                  COMMAND_ERROR_IS_FATAL ANY)
  add_library(varnok_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(varnok_delay_${name} PROPERTIES IMPORTED_LOCATION ${library})
endfunction()

# The libraries that ask for these by name (libcurl's Windows dependencies) get the delay-load
# ones in their place.
function(varnok_delay_load_dependencies_of target)
  get_target_property(dependencies ${target} INTERFACE_LINK_LIBRARIES)
  foreach(name IN LISTS ARGN)
    string(REPLACE "LINK_ONLY:${name}>" "LINK_ONLY:varnok_delay_${name}>" dependencies
                   "${dependencies}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${dependencies}")
endfunction()
