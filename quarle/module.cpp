// The module layer: loads nothing, and runs the static module list once.
#include "quarle/module.h"

#include <cctype>
#include <cstring>
#include <string>

#include "quarle/configure.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/memory.h"
#include "quarle/record_registry.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// Loaded once the static module list has run.
RegistryLifecycle module_layer;
[[maybe_unused]] const bool module_layer_registered = RegisterLibraryRecord(module_layer.Lock());
} // namespace

bool OpenModule(const char *, ExceptionInfo *)
{
  return true;
}

bool OpenModules(ExceptionInfo *exception)
{
  (void)GetModuleAliasInfo(nullptr, exception);
  return true;
}

const ModuleAlias *GetModuleAliasInfo(const char *, ExceptionInfo *exception)
{
  // The lock is held while the static list runs, so that a second caller
  // waits for every module's records.
  SemaphoreLock lock(module_layer.Lock());
  module_layer.LoadOnce(
      [exception]
      {
        RegisterStaticModules();
        ReadModuleConfigureFile("modules.qrl", 0, exception);
      });
  // "modules.qrl" is not read: the alias list stays empty and no tag names an
  // alias.
  return nullptr;
}

const ModuleInfo *GetModuleInfo(const char *tag, ExceptionInfo *exception)
{
  (void)GetMagicInfo(nullptr, 0, exception);
  (void)GetModuleAliasInfo(nullptr, exception);
  if (tag == nullptr || std::strcmp(tag, "*") == 0)
    return nullptr;
  ThrowException(exception, ModuleError, "UnrecognizedModule", tag);
  return nullptr;
}

bool ListModuleInfo(std::FILE *file, ExceptionInfo *)
{
  // No module is loaded from disk, so the alias list is empty: nothing to print.
  std::fflush(file != nullptr ? file : stdout);
  return true;
}

bool ReadModuleConfigureFile(const char *, unsigned long, ExceptionInfo *)
{
  return true;
}

bool FindModuleConfigureFile(const char *name, char *path, std::size_t length,
                             ExceptionInfo *exception)
{
  LogEvent(ConfigureEvent, __FILE__, "unknown", __LINE__, "Searching for module file \"%s\" ...",
           name);
  char found[MaxTextSize];
  std::size_t size = 0;
  char *text = GetConfigureBlob(name, found, &size, exception);
  if (path != nullptr && length != 0)
    std::snprintf(path, length, "%s", found);
  const bool exists = text != nullptr;
  ReleaseMemory(&text);
  return exists;
}

bool ExecuteProcessModule(const char *, Image **, int, char **)
{
  return false;
}

char *TagToModuleName(const char *tag)
{
  if (LocaleNCompare(tag, "PV_MOD_", 7) == 0)
    return AcquireString(tag);
  char name[MaxTextSize];
  FormatString(name, "PV_MOD_RL_%.1024s_.dll", tag);
  return AcquireString(name);
}

void TagToModuleSymbol(const char *tag, const char *pattern, char *buffer)
{
  char upper[MaxTextSize];
  std::snprintf(upper, sizeof(upper), "%.2052s", tag);
  for (char *p = upper; *p != '\0'; p++)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  // The pattern is the library's own ("Unregister%sImage"); it has exactly one
  // text conversion.
  const char *conversion = std::strstr(pattern, "%s");
  if (conversion == nullptr)
  {
    std::snprintf(buffer, MaxTextSize, "%.2052s", pattern);
    return;
  }
  std::string symbol(pattern, conversion);
  symbol += upper;
  symbol += conversion + 2;
  std::snprintf(buffer, MaxTextSize, "%.2052s", symbol.c_str());
}

bool UnregisterModule(ModuleInfo *, ExceptionInfo *)
{
  return true;
}

bool UnloadModule(const char *, ExceptionInfo *)
{
  return true;
}

void DestroyModuleInfo()
{
  // Nothing is held but the started state: the next use runs the list again.
  module_layer.Destroy([] {});
}
