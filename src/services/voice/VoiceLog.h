#pragma once

#include <QLoggingCategory>

// The voice stack supervisor's log: fetches, installs and kills it ran.
Q_DECLARE_LOGGING_CATEGORY(lcVoice)
