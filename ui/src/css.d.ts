// Style sheets are bundled by esbuild into the interface's one style sheet.
declare module "*.css";
