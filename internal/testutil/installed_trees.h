// Keeps the programs a test starts off what an installation put on the
// machine. When a binary linked with this file loads, before its main starts
// a thread, it takes a mount namespace of its own (a slave of the machine's,
// so nothing mounted in it shows outside) in which the directories the
// programs read by default, the preset directory, /etc/korvantile and
// /var/lib/korvantile, are empty and read-only wherever they exist. Every
// process the test starts inherits that view, so an agent started without a
// preset directory of the test's own reads none, whatever the machine has
// installed. Only root can; for anyone else nothing changes.
#pragma once

#include "internal/errors/error.h"

namespace korvantile::testutil {

// How hiding went, done once at load; an error when root could not.
const errors::Status& InstalledTreesHidden();

}  // namespace korvantile::testutil
