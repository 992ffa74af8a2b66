// The registration functions of every coder module, declared from the coder
// list: each Register function adds the format records of its module to the
// format registry, and each Unregister function removes them again. A record
// without a decoder or encoder makes reading or writing that format report
// that no delegate serves it.
#ifndef CODERS_CODERS_H
#define CODERS_CODERS_H

#include "coders/coder_list.h"

#define QUARLE_DECLARE_CODER(NAME)                                                                 \
  void Register##NAME##Image();                                                                    \
  void Unregister##NAME##Image();
#define QUARLE_DECLARE_EMPTY_MODULE() void RegisterEmptyModule();
QUARLE_CODER_LIST(QUARLE_DECLARE_CODER, QUARLE_DECLARE_EMPTY_MODULE)
#undef QUARLE_DECLARE_CODER
#undef QUARLE_DECLARE_EMPTY_MODULE

#endif
