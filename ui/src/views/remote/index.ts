// The remote-control views: pairing a phone, its devices and the relay.
export {};
