// zel_motor_messages: command handlers that turn KORS commands into device messages.
#include "zel_motor_messages.h"
