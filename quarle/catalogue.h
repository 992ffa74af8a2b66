// The message catalogue: localised texts for message tags.
#ifndef QUARLE_CATALOGUE_H
#define QUARLE_CATALOGUE_H

// The catalogue's text for a tag, or the tag itself when it has none.
const char *GetLocaleMessage(const char *tag);

#endif
