/* The node's host-visible variables: the one list of the sketch's globals that a host attached
 * through the debug connection may read (and, where writable, write), in the order every listing
 * of them follows. tavrel-sim's table (board/debug_access.h, kHostVariables) and the target
 * image's end-of-run report (target/run_end.cpp) are both made from it.
 *
 * Contract:
 * - TAVREL_HOST_VARIABLES(ROW) expands ROW(name, type, count, writable) once per variable, in
 *   order. `name` is the global's identifier, so a build that links the sketch can take its
 *   address as well as its text; `type` is int32, uint32 or float32 (each element one naturally
 *   aligned 32-bit word) or uint8 (one byte: the light-sensor driver object, which has no data
 *   members and so reads as its one byte); `count` is 1, or the number of elements of an array;
 *   `writable` whether the host may write it without being allowed explicitly.
 * - Preprocessor only, no includes: it serves C++20 on the host and the target's own language. */
#ifndef TAVREL_BOARD_HOST_VARIABLES_H
#define TAVREL_BOARD_HOST_VARIABLES_H

/* sps_samples, the requested converter data-rate code, is the host's one input. */
#define TAVREL_HOST_VARIABLES(ROW)                                                                 \
  ROW(sps_samples, int32, 1, true)                                                                 \
  ROW(previous_SPS, int32, 1, false)                                                               \
  ROW(light_reading, uint32, 1, false)                                                             \
  ROW(humidity_g, float32, 1, false)                                                               \
  ROW(tempC_g, float32, 1, false)                                                                  \
  ROW(tempF_g, float32, 1, false)                                                                  \
  ROW(interrupt_pin_adc_1, int32, 1, false)                                                        \
  ROW(raw_adc_1, float32, 1, false)                                                                \
  ROW(data_adc_1, uint32, 2, false)                                                                \
  ROW(interrupt_adc_1, int32, 1, false)                                                            \
  ROW(interrupt_pin_adc_2, int32, 1, false)                                                        \
  ROW(raw_adc_2, float32, 1, false)                                                                \
  ROW(data_adc_2, uint32, 2, false)                                                                \
  ROW(interrupt_adc_2, int32, 1, false)                                                            \
  ROW(printCounter, int32, 1, false)                                                               \
  ROW(opt3001, uint8, 1, false)

#endif
