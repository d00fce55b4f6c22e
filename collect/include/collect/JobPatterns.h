// Every pattern a run of a job will use, compiled once before the run downloads anything: a
// broken one would otherwise fail every list page or article with the same engine message.
#pragma once

#include <string>
#include <vector>

#include "store/JobRule.h"

namespace rz {

struct PatternProblem {
  std::u16string Where;    // the rule field, with its label where it has one
  std::u16string Pattern;  // the pattern as the engine is given it
  long Offset = -1;        // where compiling stopped (characters of Pattern)
  std::u16string Error;    // the engine's description
};

// The patterns of the steps the rule enables (list area, manual link pattern and address
// filters for the URL step; label, filter, replacement and multi-page patterns for the
// content step), as the steps build them. Empty when all compile.
std::vector<PatternProblem> CheckJobPatterns(const JobRule& rule);

// One line naming the first problem: field (and label), pattern and position.
std::u16string PatternProblemText(const PatternProblem& problem);

}  // namespace rz
