// The notification views: the banners of the always-on-top window and the list.
export {};
