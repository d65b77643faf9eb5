// The statistics views: usage, token rates and model performance.
export {};
