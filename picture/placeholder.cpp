#include "picture/picture_state.h"
