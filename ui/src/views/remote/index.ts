// The remote-control views: pairing a phone, its devices and the relay.
export { RemoteSection, tunnelLine } from "./remote-section";
export { PairingDialog, type PairingDialogProps } from "./pairing-dialog";
