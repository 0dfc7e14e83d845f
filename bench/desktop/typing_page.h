#pragma once
// What the typing benchmark's windows share: the page script that readies the field and reports
// where it lies on the screen.

#include <string>

#include "field_report.h"

namespace torvi::bench {

// Run with `report(name, args)` and `field()` (a promise of the field to type into) defined
// before it: the field, focused, goes to the window as "bench_field" with its box and whether it
// kept the focus.
inline const std::string typing_report_script = std::string(field_report_script) + R"JS(
  reportFields("bench_field", async () => {
    const target = await field();
    return {
      focus: () => { target.scrollIntoView({ block: "center" }); target.focus(); },
      describe: (box) => ({ ...box(target), focused: document.activeElement === target }),
    };
  });
)JS";

}  // namespace torvi::bench
