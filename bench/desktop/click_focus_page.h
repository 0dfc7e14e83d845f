#pragma once
// What the click benchmark's windows share: the page script that readies the two fields and
// reports where they lie on the screen, and the baseline's page.

#include <string>
#include <string_view>

#include "field_report.h"

namespace torvi::bench {

// Run with `report(name, args)` and `fields()` (a promise of the field typed into and the field
// clicked) defined before it: both fields' boxes go to the window as "bench_fields", the first
// focused.
inline const std::string click_focus_report_script = std::string(field_report_script) + R"JS(
  reportFields("bench_fields", async () => {
    const [typed, clicked] = await fields();
    return { focus: () => typed.focus(), describe: (box) => ({ typed: box(typed), clicked: box(clicked) }) };
  });
)JS";

// The baseline's page: a text field and a text area of about the New task dialog's title and
// brief, each with WebKit's own focus ring, its script reporting through `report_function`
// (a function of a name and its arguments).
inline std::string two_field_page(std::string_view report_function) {
    return "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title></head>"
           "<body style=\"margin:200px 420px\"><p><input type=\"text\" style=\"width:560px\"></p>"
           "<p><textarea rows=\"4\" style=\"width:560px\"></textarea></p><script>"
           "const report = " + std::string(report_function) + ";"
           "const fields = async () => [document.querySelector('input'), document.querySelector('textarea')];" +
           std::string(click_focus_report_script) + "</script></body></html>";
}

}  // namespace torvi::bench
