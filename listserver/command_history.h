// The history command collects a member's requested messages with the digest builder.
#pragma once

#include "listserver/digest.h"
