// Everything the plug-in takes from the utility library.
#pragma once

#include "HEnvironment.h"
#include "HFileLog.h"
#include "HIEUtil.h"
#include "HNetworkUtil.h"
#include "HProcess.h"
#include "HRegistry.h"
#include "HString.h"
#include "HUtil.h"
#include "HArchive.h"
#include "HWinApi.h"
