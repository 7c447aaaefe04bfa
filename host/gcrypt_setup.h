#pragma once
// libgcrypt's one start-up for the whole process, for every part that uses it (the update signature, the
// Linux token key, the release tool): the version check, then the end of initialisation without secure
// memory, which nothing here needs (the token key is held only for the moment of one call). Runs once,
// whichever part asks first; safe from any thread.
//
// False when the library is older than the headers it was built against; the caller then treats every
// cryptographic step as failed.
bool startGcrypt();
