#pragma once
// What the click benchmark's windows share: the page script that readies the two fields and
// reports where they lie on the screen.

#include <string>
#include <string_view>

namespace torvi::bench {

// Run with `report(name, args)` and `fields()` (a promise of the field typed into and the field
// clicked) defined before it: once the pointer moves over the page, both fields' boxes in screen
// pixels go to the window, which prints them ("fields {…}"). The caret is not drawn, so what a
// click on the second field changes around it is its focus ring.
inline constexpr const char* click_focus_report_script = R"JS(
  (async () => {
    const style = document.createElement("style");
    style.textContent = "input, textarea { caret-color: transparent !important; }";
    document.head.append(style);
    const [typed, clicked] = await fields();
    typed.focus();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    addEventListener("mousemove", (event) => {
      const x = event.screenX - event.clientX, y = event.screenY - event.clientY;
      const box = (element) => {
        const b = element.getBoundingClientRect();
        return { x: Math.round(b.left + x), y: Math.round(b.top + y), width: Math.round(b.width), height: Math.round(b.height) };
      };
      report("bench_fields", { typed: box(typed), clicked: box(clicked) });
    }, { once: true });
  })().catch((error) => report("bench_failed", { reason: String(error) }));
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
