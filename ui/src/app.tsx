// The interface's root: the window's drag strip over the top of the page and the product name.
// The screens of the workspace arrive inside this frame.
export const productName = "Torvi";

export function App() {
  return (
    <div class="app-frame">
      <div class="native-titlebar" aria-hidden="true" data-drag-region="true" />
      <main class="app-welcome">
        <img class="app-mark" src="/assets/brand/logo-mark-dark.svg" alt="" width={40} height={40} />
        <h1 class="app-name">{productName}</h1>
      </main>
    </div>
  );
}
