// Library start-up and teardown.
#ifndef QUARLE_STARTUP_H
#define QUARLE_STARTUP_H

// Must run before any other library call; path is the program's path or null.
void InitializeQuarle(const char *path);
// Frees every registry in order; the library may be initialised again after it.
void DestroyQuarle();

#endif
