# Installs the build tree into a fresh prefix and checks that the programs, the documents and
# the udev example arrive. Run by CTest with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/lyrcalc bin/lyrfilt bin/usbdaqctl bin/usbdaqA bin/sinhro2Osprey share/doc/lyrsuite/architecture.md
          share/doc/lyrsuite/examples/70-usbdaq.rules)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "${f} was not installed")
  endif()
endforeach()
file(GLOB tests ${PREFIX}/bin/*_tests ${PREFIX}/bin/bench_* ${PREFIX}/bin/fuzz_*)
if(tests)
  message(FATAL_ERROR "test or benchmark programs installed: ${tests}")
endif()
file(REMOVE_RECURSE ${PREFIX})
