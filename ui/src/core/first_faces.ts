// The interface's own faces, which the page waits for before its first render. Text laid out
// before its face is in is laid out in the fallback faces first, and the web view asks
// fontconfig for those at every size and weight the screen uses: a tenth of a second at the
// first layout, more than the faces take (small files of the asset origin).

// Every face of the font sheet, as a font shorthand; the size only selects, it loads nothing.
export const firstFaces = [
  '400 16px "DM Sans"', '500 16px "DM Sans"', '600 16px "DM Sans"', '700 16px "DM Sans"',
  '400 16px "IBM Plex Mono"', '500 16px "IBM Plex Mono"',
];

// How long the first render waits for the faces at most: a load that never settles must not
// keep the window blank.
export const firstFacesLimitMs = 1000;

// Settles once every face has loaded or failed, or once the limit has passed, and at once where
// the page has no font set. Only the subsets that hold the space are loaded: the Latin ones;
// another subset loads when its text first shows, as before.
export function firstFacesLoaded(fonts: Pick<FontFaceSet, "load"> | undefined = globalThis.document?.fonts): Promise<void> {
  if (!fonts || typeof fonts.load !== "function") return Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => { timer = setTimeout(resolve, firstFacesLimitMs); });
  const faces = Promise.allSettled(firstFaces.map((face) => fonts.load(face))).then(() => {});
  return Promise.race([faces, limit]).finally(() => clearTimeout(timer));
}
