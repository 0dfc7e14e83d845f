#pragma once
// What the typing benchmark's windows share: the page script that readies the field and reports
// where it lies on the screen, and the line each window prints for the driver.

namespace torvi::bench {

// Run with `report(name, args)` and `field()` (a promise of the focused field) defined before
// it: once the pointer moves over the page, the field's box in screen pixels goes to the
// window, which prints it. The caret is not drawn, so the only pixels a key changes are its
// character's.
inline constexpr const char* typing_report_script = R"JS(
  (async () => {
    const style = document.createElement("style");
    style.textContent = "input, textarea { caret-color: transparent !important; }";
    document.head.append(style);
    const target = await field();
    target.scrollIntoView({ block: "center" });
    target.focus();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    addEventListener("mousemove", (event) => {
      const box = target.getBoundingClientRect();
      const x = event.screenX - event.clientX, y = event.screenY - event.clientY;
      report("bench_field", { x: Math.round(box.left + x), y: Math.round(box.top + y),
        width: Math.round(box.width), height: Math.round(box.height), focused: document.activeElement === target });
    }, { once: true });
  })().catch((error) => report("bench_failed", { reason: String(error) }));
)JS";

}  // namespace torvi::bench
