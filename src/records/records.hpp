// Every record and enumeration of the program, with its JSON forms. Include this, or the one
// record header a module needs.
#pragma once

#include "records/attendance.hpp"
#include "records/biometric_database.hpp"
#include "records/cached_preference.hpp"
#include "records/json_rules.hpp"
#include "records/reader_description.hpp"
#include "records/reader_profiles.hpp"
#include "records/reader_setup.hpp"
#include "records/session.hpp"
#include "records/templates.hpp"
#include "records/terminal_sync.hpp"
#include "records/text_rules.hpp"
