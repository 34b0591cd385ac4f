#pragma once
// The rules a record draft must meet before the record editor hands it to the store: a title, at
// most 50 fields, a name on every field and a value that reads as its type. Pure functions over
// values, no widgets: usable from any thread.

#include <QString>

#include <optional>

#include "app/core/domain.h"

namespace quorvane::FieldValidation {

// The most fields a record may hold, template fields included.
inline constexpr int kMaxFields = 50;
// The address named in the website message: a domain reserved for examples, so the hint never
// points the user at a real third party.
inline constexpr char kExampleDomain[] = "example.com";

// An integer: an optional sign, then decimal digits or "0x" and hexadecimal digits. Or a
// floating-point number: an optional sign, then "Infinity", "NaN", or a mantissa (digits with an
// optional point and further digits, or a point and digits) with an optional exponent (e or E,
// an optional sign, digits). The whole text must match; white space is not skipped.
bool isNumberText(const QString& text);
// The integer form of isNumberText read as a value, or none when the text is not one. Values
// beyond 64 bits saturate, which keeps range checks right without overflow.
std::optional<qint64> integerValue(const QString& text);
// An integer (white space around it ignored) from 1 to 65535.
bool isPortText(const QString& text);
// Four digits, "-", two digits, "-", two digits, naming a day that exists in the proleptic
// Gregorian calendar (year 0000 included).
bool isDateText(const QString& text);
// Every line that is not blank gives an address through websiteUri.
bool isWebsiteList(const QString& text);

// The message of the first rule the field breaks, or none. A field with an empty value (blanks
// are not empty) only needs a name.
std::optional<QString> fieldError(const CustomField& field);
// The message of the first rule the draft breaks when saved with `title` (as typed), or none.
std::optional<QString> draftError(const VaultRecord& draft, const QString& title);

}  // namespace quorvane::FieldValidation
