// The object layer: reference-counted objects, Variants, late-bound dispatch, error information,
// connection points, class factories, activation and out-of-process servers.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/marshal.h"
#include "platform/com/server.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
