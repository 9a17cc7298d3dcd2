/* Error blocks: the launcher passes none, so a creation failure raises a fatal kernel error. */
#ifndef TAVREL_XDC_RUNTIME_ERROR_H
#define TAVREL_XDC_RUNTIME_ERROR_H

typedef struct xdc_runtime_Error_Block {
  int id;
} xdc_runtime_Error_Block;

typedef struct xdc_runtime_IHeap_Object* xdc_runtime_IHeap_Handle;

#endif
