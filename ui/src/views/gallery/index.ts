// The gallery of the design system's primitives (the screenshot tests' page).
export { Gallery } from "./gallery-view";
