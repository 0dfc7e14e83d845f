#pragma once
// What the click benchmark's windows share: the page script that readies the two fields and
// reports where they lie on the screen.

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

}  // namespace torvi::bench
