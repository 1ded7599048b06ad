// The operating-system services the Tolva libraries stand on.
#pragma once

#include <tolva/platform/file.h>
#include <tolva/platform/message.h>
#include <tolva/platform/serial.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/text.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>
