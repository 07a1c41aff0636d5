// The user's standard folders as the desktop defines them, asked of Qt Core:
// the start of either face passes them to the folder rules (service/AppFolders).
#pragma once

#include "service/AppFolders.h"

// The standard folders of this user, through QStandardPaths.
TStandardFolders UserStandardFolders();
