# Our own targets build warning-free on GCC and Clang; third-party headers come in as SYSTEM.
function(varnok_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Werror)
  # GCC 12 at -O3 reports std::string concatenations as overlapping copies (a known false
  # positive of its restrict analysis), which would break every Release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # The locks that guard what several threads share are annotated; Clang checks them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# The platform layer of the build's target system; an interface library while it has no sources.
function(varnok_platform_library sources)
  if(sources)
    add_library(varnok_platform STATIC ${sources})
    target_link_libraries(varnok_platform PUBLIC varnok_core)
    if(TARGET PkgConfig::BLKID)
      target_link_libraries(varnok_platform PRIVATE PkgConfig::BLKID)
    endif()
    if(WIN32)
      # Known folders, command-line splitting.
      target_link_libraries(varnok_platform PRIVATE ole32 shell32 uuid)
    endif()
    varnok_strict_warnings(varnok_platform)
  else()
    add_library(varnok_platform INTERFACE)
    target_link_libraries(varnok_platform INTERFACE varnok_core)
  endif()
endfunction()
