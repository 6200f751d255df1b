# Compiler settings shared by every dbframe target, carried on an INTERFACE target so
# that nothing leaks into the flags of a project that adds dbframe as a subdirectory.
add_library(dbframe_build_options INTERFACE)
target_compile_options(dbframe_build_options INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic>
  $<$<AND:$<BOOL:${DBFRAME_WERROR}>,$<CXX_COMPILER_ID:GNU,Clang>>:-Werror>)

if(DBFRAME_SANITIZE)
  target_compile_options(dbframe_build_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dbframe_build_options INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer keeps its own shadow memory and cannot share a process with
# AddressSanitizer, so it has a build of its own.
if(DBFRAME_TSAN)
  if(DBFRAME_SANITIZE OR DBFRAME_BUILD_FUZZ)
    message(FATAL_ERROR "DBFRAME_TSAN cannot be combined with DBFRAME_SANITIZE or DBFRAME_BUILD_FUZZ")
  endif()
  target_compile_options(dbframe_build_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(dbframe_build_options INTERFACE -fsanitize=thread)
endif()

# The fuzz build gives every library libFuzzer's coverage instrumentation and the
# sanitizers; only the fuzz executables link libFuzzer itself (fuzz/CMakeLists.txt).
if(DBFRAME_BUILD_FUZZ)
  target_compile_options(dbframe_build_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(dbframe_build_options INTERFACE -fsanitize=address,undefined)
endif()
