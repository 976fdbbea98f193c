// Keeps a panel that fails while rendering from taking the window down with it.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  label?: string;
  children?: ReactNode;
}

interface State {
  failure: { error: unknown } | null;
}

function failureMessage(error: unknown): string {
  const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : undefined;
  if (typeof message === 'string' && message !== '') return message;
  try {
    return String(error);
  } catch {
    return 'unknown error';
  }
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { failure: null };

  static getDerivedStateFromError(error: unknown): State {
    return { failure: { error } };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const head = this.props.label ? `[ErrorBoundary:${this.props.label}]` : '[ErrorBoundary]';
    console.error(head, error, info.componentStack);
  }

  private readonly retry = () => this.setState({ failure: null });

  render() {
    const { failure } = this.state;
    if (failure === null) return this.props.children;
    const { label } = this.props;
    return (
      <div className="panel-error" role="alert">
        <strong>{label ? `${label} panel crashed` : 'Panel crashed'}</strong>
        <span>{failureMessage(failure.error)}</span>
        <button type="button" onClick={this.retry}>
          Try again
        </button>
      </div>
    );
  }
}
