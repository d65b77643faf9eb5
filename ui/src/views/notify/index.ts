// The notification views: the banners of the always-on-top window.
export { BannerStack } from "./banner";
