#pragma once

// The subscription texts are made from records alone, so they live with the catalogue, where the
// controller's reminders and toasts reach them as well as the pages.
#include "l10n/subscription_texts.h"
