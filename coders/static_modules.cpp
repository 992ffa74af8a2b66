// The static module list: the registration and unregistration of every coder
// module, generated from the coder list. The core reaches the coders only
// through these two functions, declared in quarle/module.h.
#include "coders/coders.h"
#include "quarle/module.h"

// Holds its slot in the list and registers nothing.
void RegisterEmptyModule() {}

void RegisterStaticModules()
{
#define QUARLE_REGISTER_CODER(NAME) Register##NAME##Image();
#define QUARLE_REGISTER_EMPTY_MODULE() RegisterEmptyModule();
  QUARLE_CODER_LIST(QUARLE_REGISTER_CODER, QUARLE_REGISTER_EMPTY_MODULE)
#undef QUARLE_REGISTER_CODER
#undef QUARLE_REGISTER_EMPTY_MODULE
}

void UnregisterStaticModules()
{
#define QUARLE_UNREGISTER_CODER(NAME) Unregister##NAME##Image();
#define QUARLE_UNREGISTER_EMPTY_MODULE()
  QUARLE_CODER_LIST(QUARLE_UNREGISTER_CODER, QUARLE_UNREGISTER_EMPTY_MODULE)
#undef QUARLE_UNREGISTER_CODER
#undef QUARLE_UNREGISTER_EMPTY_MODULE
}
