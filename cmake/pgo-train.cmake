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
# The work a user's runs do, as a mix of its own rather than the benchmark's command lines, so that
# what node_bench measures at rate codes 2 and 4, and with noise signals on the converters and a
# humidity NACK window, is a profile's input it never ran: the quiet data path with the rate
# changing mid-run (codes 0, 1, 3, 5), the wire full (codes 6 and 7) under faults of other kinds,
# shipped scenarios as a user runs them, and the plain reference without fast-forward.
set(sim ${TRAINING_DIR}/tavrel-sim)
set(runs
    "--duration 40s --host-write 0s:sps_samples=0 --host-write 10s:sps_samples=1 --host-write 20s:sps_samples=3 --host-write 30s:sps_samples=5"
    "--duration 20s --host-write 0s:sps_samples=6 --host-write 8s:sps_samples=7 --set adc1.code=ramp:from=-30000,to=30000,period=7s"
    "--duration 20s --host-write 0s:sps_samples=7 --set opt3001.fault=corrupt:flip@3s..6s --set adc2.fault=storm:3000@8s..10s --set adc1.fault=stale@12s..14s"
    "--duration 20s --host-write 0s:sps_samples=3 --set opt3001.lux=sine:center=300,amp=200,period=4s --set adc1.fault=nack@5s..6s"
    "--scenario ${SOURCE_DIR}/scenarios/rate-change.yaml"
    "--scenario ${SOURCE_DIR}/scenarios/ready-storm.yaml"
    "--duration 2s --set kernel.fast_forward=off --host-write 0s:sps_samples=1")
foreach(run IN LISTS runs)
  separate_arguments(arguments UNIX_COMMAND "${run}")
  step("training run ${run}" ${sim} --speed max --serial none ${arguments})
endforeach()
file(TOUCH ${STAMP})
