// The module layer: every coder is linked in, so it loads nothing; the static
// module list registers every coder's formats on the first format lookup.
#ifndef QUARLE_MODULE_H
#define QUARLE_MODULE_H

#include <cstddef>
#include <cstdio>

#include "quarle/image.h"

struct ModuleInfo
{
  char *tag;
  void *handle;
  ModuleInfo *previous, *next;
};

struct ModuleAlias
{
  char *path;
  char *tag;
  char *module;
  unsigned int stealth;
  ModuleAlias *previous, *next;
};

// The core's one way to the coders, defined in coders/static_modules.cpp from
// the coder list: calls every coder module's registration function once, in
// the fixed order of the list.
void RegisterStaticModules();
// Unregisters every format the static list registered, in the same order.
void UnregisterStaticModules();

bool OpenModule(const char *tag, ExceptionInfo *exception);
bool OpenModules(ExceptionInfo *exception);
// Starts the module layer on first use (registering the static modules); the
// alias list is always empty (no module is loaded from disk), so the answer is null.
const ModuleAlias *GetModuleAliasInfo(const char *tag, ExceptionInfo *exception);
const ModuleInfo *GetModuleInfo(const char *tag, ExceptionInfo *exception);
bool ListModuleInfo(std::FILE *file, ExceptionInfo *exception);
// Accepts and ignores "modules.qrl": the module list is static. True.
bool ReadModuleConfigureFile(const char *name, unsigned long depth, ExceptionInfo *exception);
// Searches for a module configuration file as every configuration file is
// searched; path (length bytes) receives the path of the file found. True
// when a file or built-in text was found.
bool FindModuleConfigureFile(const char *name, char *path, std::size_t length,
                             ExceptionInfo *exception);
bool ExecuteProcessModule(const char *tag, Image **image, int argc, char **argv);
// A new heap text: the tag itself when it begins with "PV_MOD_", else
// "PV_MOD_RL_<tag>_.dll".
char *TagToModuleName(const char *tag);
void TagToModuleSymbol(const char *tag, const char *pattern, char *buffer);
// Calls the module's "Unregister<TAG>Image" and closes its library; no module
// is ever loaded from disk, so there is nothing to unregister. True.
bool UnregisterModule(ModuleInfo *module, ExceptionInfo *exception);
bool UnloadModule(const char *tag, ExceptionInfo *exception);
void DestroyModuleInfo();

#endif
