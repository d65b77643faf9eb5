// The design system: tokens, shipped faces and primitives, loaded once by
// every page before its own styles.
import "./fonts.css";
import "./tokens.css";
import "./primitives.css";
