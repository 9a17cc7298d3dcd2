# Builds the instrumented simulator and runs it to write the profile that the optimised build
# compiles with (CMakeLists.txt, TAVREL_PGO). Run by the build as
#   cmake -DSOURCE_DIR=... -DTRAINING_DIR=... -DPROFILE_DIR=... -DSTAMP=... -DGENERATOR=... -DLAYER_ROOTS=...
#         -DCXX_COMPILER=... -DC_COMPILER=... -DBUILD_TYPE=... -DCXX_FLAGS=... -DCXX_FLAGS_CONFIG=...
#         -DC_FLAGS_CONFIG=... -DWERROR=... -P pgo-train.cmake
# The training build gets exactly the options and the include paths of the build it trains for, or
# the counts would not fit its functions. The stamp is written only when every step succeeded.
string(TOUPPER "${BUILD_TYPE}" build_type_upper)

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "profile training: ${what} failed (${result})")
  endif()
endfunction()

file(REMOVE ${STAMP})
step("configuring the training build"
     ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TRAINING_DIR} -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
     -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
     "-DCMAKE_CXX_FLAGS_${build_type_upper}=${CXX_FLAGS_CONFIG}"
     "-DCMAKE_C_FLAGS_${build_type_upper}=${C_FLAGS_CONFIG}" -DTAVREL_WERROR=${WERROR}
     -DTAVREL_BENCH=OFF -DTAVREL_PGO=OFF -DTAVREL_PGO_TRAINING=ON
     -DTAVREL_PGO_PROFILE=${PROFILE_DIR} -DTAVREL_LAYER_ROOTS=${LAYER_ROOTS})
step("building the instrumented simulator"
     ${CMAKE_COMMAND} --build ${TRAINING_DIR} --target tavrel-sim)

# A fresh profile: counts from an older build would be added to the new ones.
file(REMOVE_RECURSE ${PROFILE_DIR})
# The work a user's runs do: every rate code's data path (quiet at 0, the wire full at 6 and 7),
# and the plain reference without fast-forward.
set(sim ${TRAINING_DIR}/tavrel-sim)
foreach(code 0 1 3 5 6 7)
  step("training run at rate code ${code}"
       ${sim} --duration 30s --speed max --serial none --host-write 0s:sps_samples=${code})
endforeach()
step("training run without fast-forward"
     ${sim} --duration 2s --speed max --serial none --set kernel.fast_forward=off)
file(TOUCH ${STAMP})
