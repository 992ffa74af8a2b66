// The whole procedural interface of the library: one include for a program.
#ifndef QUARLE_QUARLE_H
#define QUARLE_QUARLE_H

#include "quarle/studio.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/catalogue.h"
#include "quarle/color.h"
#include "quarle/configure.h"
#include "quarle/delegate.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/hashmap.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/memory.h"
#include "quarle/module.h"
#include "quarle/monitor.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/semaphore.h"
#include "quarle/signature.h"
#include "quarle/startup.h"
#include "quarle/timer.h"
#include "quarle/type.h"
#include "quarle/utility.h"
#include "platform/platform.h"

#endif
