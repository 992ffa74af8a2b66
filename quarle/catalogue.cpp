// The message catalogue (no messages yet: every tag stands for itself).
#include "quarle/catalogue.h"

const char *GetLocaleMessage(const char *tag)
{
  return tag;
}
