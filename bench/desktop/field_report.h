#pragma once
// What the XTest benchmarks' pages share: the script that readies their fields and reports where
// they lie on the screen once the pointer moves over the page.

namespace torvi::bench {

// Defines `reportFields(command, ready)`, run with `report(name, args)` defined before it. `ready`
// is a promise of `focus` (readies the page for the driver) and `describe` (what is reported,
// from `box`, an element's box in screen pixels); that goes to the window as `command`, a failure
// as "bench_failed". The caret is not drawn, so the driver sees only what it caused.
inline constexpr const char* field_report_script = R"JS(
  const reportFields = (command, ready) => (async () => {
    const style = document.createElement("style");
    style.textContent = "input, textarea { caret-color: transparent !important; }";
    document.head.append(style);
    const { focus, describe } = await ready();
    focus();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    addEventListener("mousemove", (event) => {
      const x = event.screenX - event.clientX, y = event.screenY - event.clientY;
      const box = (element) => {
        const b = element.getBoundingClientRect();
        return { x: Math.round(b.left + x), y: Math.round(b.top + y), width: Math.round(b.width), height: Math.round(b.height) };
      };
      report(command, describe(box));
    }, { once: true });
  })().catch((error) => report("bench_failed", { reason: String(error) }));
)JS";

}  // namespace torvi::bench
