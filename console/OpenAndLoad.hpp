// console/OpenAndLoad.hpp - the opening sequence: prompt, input, output, loading,
// the same-name rule.
#pragma once

void OpenAndLoad();
